"""The tree around the module: the bench, the demo, the Makefile, packaging and metadata,
the README and docs, the type stubs."""
