// Modal questions with several buttons ("Enable" / "Cancel"). The desktop shows a dialog
// and answers later; `done` runs once on the main loop with the index of the chosen
// button, or -1 when the dialog was dismissed without one. Main loop only.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quibex {

struct ConfirmationRequest {
  enum class Style { informational, warning };
  std::string message;               ///< the bold first line
  std::string informativeText;       ///< the explanation under it
  std::vector<std::string> buttons;  ///< the first is the default
  Style style = Style::informational;
  friend bool operator==(const ConfirmationRequest&, const ConfirmationRequest&) = default;
};

class ConfirmationPresenter {
 public:
  virtual ~ConfirmationPresenter() = default;
  virtual void confirm(ConfirmationRequest request, std::function<void(int button)> done) = 0;
};

}  // namespace quibex
