"""The board simulator's pieces, shared by bmcsim and the integration tests."""
