"""The key suite: every key of the configuration model through the real core (see keys_suite.py)."""
