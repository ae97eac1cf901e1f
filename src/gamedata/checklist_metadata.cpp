#include "gamedata/checklist_metadata.h"

#include <nlohmann/json.hpp>

namespace gamedata {

const nlohmann::json& load_checklist_metadata() {
    static const nlohmann::json metadata;  // null until the document lands
    return metadata;
}

}  // namespace gamedata
