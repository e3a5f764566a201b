// liborv.so is the layer libraries linked whole; this file only gives the
// shared library target a translation unit of its own.
