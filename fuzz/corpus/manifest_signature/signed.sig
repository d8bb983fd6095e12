{
 "path": "/v1/products/launcher/abc/linux.json",
 "sha256": "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",
 "serial": 9,
 "expires": "2031-01-01T00:00:00Z",
 "releaseManifests": {
  "https://cdn.example/manifests/r.json": "a4d451ec23463726f72c43d64c710968f6b602cd653b4de8adee1b556240a829"
 },
 "signature": "b178d03fda54518d49143d8fc3490bf554958d5624f274f535855bd67c345cbe240fea8a8cd2b3d0ea4bde79ac093d5b61c919b11563c0a2b74d83b76b15de08"
}
