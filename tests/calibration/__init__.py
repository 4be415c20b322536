"""The calibration tool: its answers, bounds, command line, lots, README runs and types."""
