/*
 * Registers the program's compiled-in resources on the first call and does nothing on later ones.
 */
#include "window/resources.h"

#include <QtGlobal>

void LoadTallyportResources() {
    static bool loaded = false;
    if (loaded) return;
    Q_INIT_RESOURCE(tallyport);
    loaded = true;
}
