// The library's version in its read-only data, behind a marker, so that tools can say which
// build they loaded without the library exporting anything more.
[[gnu::used]] static const char kVersionMark[] = "vornelle-library-version " VORNELLE_VERSION;
