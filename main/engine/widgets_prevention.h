#pragma once

// Included by every source of the engine: the pipeline runs without a window,
// and the application's widgets stay in main/app.
#ifdef QT_WIDGETS_LIB
#error "engine code must not use Qt Widgets"
#endif
