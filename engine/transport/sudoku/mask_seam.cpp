/*
 * Builds the error for HTTP mask parts not built yet and recognises HTTP requests by their first
 * four bytes.
 */
#include "transport/sudoku/mask_seam.h"

namespace vantorel::sudoku {

Error HTTPMaskNotBuilt(std::string_view what) {
  return Errorf("sudoku http mask (%s): not built yet", std::string(what));
}

bool LooksLikeHTTPRequestStart(std::span<const std::byte> b) {
  if (b.size() != 4) return false;
  std::string_view s(reinterpret_cast<const char*>(b.data()), 4);
  // Matching is case-sensitive, and GET and PUT include their trailing space.
  for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"})
    if (s == m) return true;
  return false;
}

}  // namespace vantorel::sudoku
