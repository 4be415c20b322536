"""The frame: loading, the calling layer every function shares (binding, parameter tables,
remembered name lookups) and the private CPython parts it relies on."""
