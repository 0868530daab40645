// The ten instrument models a station can log.
//
// The model index (0-9) is the single switch for everything that depends on
// the instrument: the list text in the window, the folder its records are
// filed under, the record layout and the port's line settings.
#pragma once

namespace tallyport {

constexpr int kModelCount = 10;

struct ModelInfo {
    const char* listText;  // as the model list shows it, " 1:TRV-410"
    const char* folder;    // the first folder level below the data root
};

extern const ModelInfo kModels[kModelCount];

}  // namespace tallyport
