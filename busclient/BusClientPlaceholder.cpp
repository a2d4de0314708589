// Replaced by the bus client sources.
