"""The suite. Every folder is a package, so that the helpers import as tests.support and
two test files of one name in different folders stay apart."""
