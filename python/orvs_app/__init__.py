"""The ORVS-L graph engine, its records and its transports."""
