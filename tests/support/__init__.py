"""Support shared by the Python tests: oracles that do not go through the library itself, graph
builders, recording printers and the mock HTTPS service of the service clients."""
