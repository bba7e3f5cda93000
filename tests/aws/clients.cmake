# tests of vqx_aws against localaws
