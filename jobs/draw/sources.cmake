# Draw path (1): draw keys and batch registration, batch ordering and scatter, visibility masks and
# selection, materials and renderers.
