# tests of vqx_framing and vqx_config
