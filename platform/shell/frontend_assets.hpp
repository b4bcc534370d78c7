// The built interface, packed at build time (target pb_frontend_assets).
#pragma once

#include "platform/shell/assets.hpp"

namespace pellumbrax::shell {

const AssetTable& frontend_assets();

}  // namespace pellumbrax::shell
