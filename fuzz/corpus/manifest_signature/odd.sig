{"PATH": "/x", "path": "/y", "serial": 1e30, "expires": "2031-02-30T00:00:00Z", "releaseManifests": {"": "zz", "a\u0000b": []}, "signature": 5}
