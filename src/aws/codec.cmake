# target vqx_aws_codec: SigV4, event-stream codec, event signer, AwsError, language codes
