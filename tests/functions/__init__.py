"""Each function and the record, as a caller meets them: results, conversions, the
shortcuts of the common cases, pickling and help()."""
