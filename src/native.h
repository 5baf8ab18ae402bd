// The two outward entry points of the native-runner client.
#pragma once

// Carries out the command named by argv[1] and returns the process exit status. argc >= 2.
int native_dispatch(int argc, const char* const* argv);

// 1 when the native runner backend is selected, 0 when the HTTP one is.
int native_enabled();
