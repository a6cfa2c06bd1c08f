#include "kit/console/status_bar.h"

namespace velkan {

StatusBar statusBar;

void ShowStatusPage(uint8_t page) {
  // The bar is not drawn yet; only the page the sysop last chose is kept.
  if (page >= 1 && page <= 9) statusBar.currentPage = page;
}

}  // namespace velkan
