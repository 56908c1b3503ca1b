# Small command-line tools.
