# targets vqx_proxy (listener, connections, operations) and the vqxgated executable
