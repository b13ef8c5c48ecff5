#pragma once

namespace email {

// Prepares the SMTP settings and templates; started in the background at
// start-up.
void InitEmail();

}  // namespace email
