# tests of vqx_aws_codec
