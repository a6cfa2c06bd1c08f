// The start-up of the kit's modules, in the one fixed order.
#pragma once

namespace velkan {

void StartKitModules();

}  // namespace velkan
