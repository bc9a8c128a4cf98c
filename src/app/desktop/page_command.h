// The page's command as the window's script message handler takes it:
// `{command, args}` from `window.fennDesktop.invoke(command, args)`. Only
// "open_external_url" with a text `args.url` runs (app/open_external_url.h);
// anything else is answered with an error text and starts nothing.
//
// Thread safety: main loop only (the value's JavaScript context).
#pragma once

#include <string>

#include <jsc/jsc.h>

namespace fenndb::app::desktop {

// The error text the promise is rejected with, or empty when it succeeded.
std::string run_page_command(JSCValue* message);

}  // namespace fenndb::app::desktop
