"""Support shared by the Python tests: oracles that do not go through the library itself."""
