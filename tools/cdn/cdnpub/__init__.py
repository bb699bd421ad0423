"""Publisher of content-system fixtures: tables, configurations and manifests, written from the format
descriptions alone so that the library's readers can be checked against an independent writer."""
