// Alerts, questions and the clipboard on GTK: message dialogs that answer through their
// callbacks without blocking the main loop (no nested loop), and the CLIPBOARD selection for
// plain text. GTK must be initialised; main loop only.
#pragma once

#include "platform/alerts.h"
#include "platform/confirmations.h"
#include "platform/pasteboard.h"

namespace quibex {

class GtkToolkitDialogs final : public AlertPresenter, public ConfirmationPresenter {
 public:
  void showAlert(const std::string& title, const std::string& message) override;
  void confirm(ConfirmationRequest request, std::function<void(int button)> done) override;
};

class GtkPasteboard final : public Pasteboard {
 public:
  void setString(const std::string& text) override;
};

}  // namespace quibex
