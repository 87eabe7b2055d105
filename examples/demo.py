"""A first look at orvane: version, runtime settings and the module's logger."""

import logging

import orvane

print(f"orvane {orvane.__version__}")

orvane.set_num_threads(2)
orvane.set_seed(42)
orvane.set_printoptions(precision=6, poly_threshold=50)

logger = logging.getLogger("orvane")
logger.info("threads, seed and print options set")
print(orvane.set_printoptions.__doc__.splitlines()[2])
