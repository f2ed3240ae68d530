#pragma once

// Included by every source of the foundation: records, the log and the lock
// never touch the window toolkit, so the application's widgets stay in main/app.
#ifdef QT_WIDGETS_LIB
#error "foundation code must not use Qt Widgets"
#endif
