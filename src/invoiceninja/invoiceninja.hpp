#pragma once
// The Invoice Ninja API client (not built yet).
