/* A program embedding Python that runs each argument as a script in its own
 * lifetime of the interpreter, all in one process: Py_Initialize, the script,
 * Py_FinalizeEx, then the next argument. Exits 1 when a script or a
 * finalisation fails. */
#include <Python.h>
#include <stdio.h>

int main(int argc, char** argv) {
    for (int life = 1; life < argc; ++life) {
        Py_Initialize();
        int failed = PyRun_SimpleString(argv[life]);
        if (Py_FinalizeEx() < 0 || failed) {
            fprintf(stderr, "life %d failed\n", life);
            return 1;
        }
    }
    return 0;
}
