"""The calibration tool: its answers, bounds, evidence, command line, input, outputs, checks,
lots, README runs and types."""
