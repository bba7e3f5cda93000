# target vqx_aws: HTTP transport and the three service clients (links vqx_aws_codec)
