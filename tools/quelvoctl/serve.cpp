// quelvoctl serve: the cell's page (cell_page.h), on its broker too when
// given one, served over HTTP by the page server (page_server.h).
#include "serve.h"

#include <stdio.h>

#include "cell_page.h"
#include "page_server.h"

int serve(ToolContext& ctx, const ServeOptions& options) {
    CellPage page(ctx, options);
    if (page.bridge) {
        std::string problem;
        if (!page.bridge->connect(&problem)) {
            fprintf(stderr, "quelvoctl: serve: %s\n", problem.c_str());
            return kExitPlcFailure;
        }
        page.bridge->attach(&page.worker);
    }
    std::string what = std::string("the ") + ctx.kind->name + " cell at " + ctx.address;
    int code = servePage(page, options, what, "the cell", "serve");
    if (page.bridge) page.bridge->stop();
    return code;
}
