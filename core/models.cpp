#include "core/models.h"

namespace tallyport {

const ModelInfo kModels[kModelCount] = {
    {" 1:TRV-410", "TRV-410"},       {" 2:TRV-420", "TRV-420"},
    {" 3:TRL-260", "TRL-260"},       {" 4:TRL-260-e", "TRL-260-e"},
    {" 5:TRL-260-33", "TRL-260-33"}, {" 6:TRL-260-44", "TRL-260-44"},
    {" 7:TRL-280", "TRL-280"},       {" 8:QMX", "QMX"},
    {" 9:VK-6610", "VK-6610"},       {"10:VK-6840", "VK-6840"},
};

}  // namespace tallyport
