"""The interpreter-free kernels, each built standalone and compared bit for bit with the interpreter."""
