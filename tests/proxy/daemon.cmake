# tests of vqx_proxy
