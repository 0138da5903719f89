"""The cases of the Windows suite, by subject, and the harness they share;
tests/win32_test.py runs them."""
