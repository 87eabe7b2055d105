"""Test support shared by the test files: the mock HTTPS service of the service clients."""
