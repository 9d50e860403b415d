// Symbol visibility for the shared library. The library is built with hidden visibility; every
// public class and function is marked ORL_EXPORT so that it stays visible to callers.
#pragma once

// Marks a class, function or variable as part of the library's interface.
#define ORL_EXPORT __attribute__((visibility("default")))
