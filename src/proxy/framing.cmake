# targets vqx_framing (MessageFraming) and vqx_config (Configuration)
