// quelvoctl serve: the cell's live page over HTTP, on Linux and Windows alike.
#pragma once

#include "serve_options.h"
#include "tool_context.h"

// Serves until SIGINT or SIGTERM (on Windows: Ctrl-C, Ctrl-Break or the console closing).
int serve(ToolContext& ctx, const ServeOptions& options);
