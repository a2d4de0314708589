// Replaced by the guard and audit sources.
