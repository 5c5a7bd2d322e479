# placeholder, replaced by the type stubs
