# The values that the application leaves to its maker, in one place. Each one is a cache
# variable so that a packager can override it on the command line (-DKEL_...=...).

set(KEL_APP_IDENTIFIER "network.kelvorane.nodeui" CACHE STRING
    "Reverse-domain application identifier (names the XDG data and log folders)")
set(KEL_DEFAULT_COORDINATOR_URL "https://api.kelvorane.network" CACHE STRING
    "Coordinator endpoint used when COORDINATOR_URL is not set")
set(KEL_RELEASE_FEED_URL
    "https://github.com/kelvorane-network/kelvorane-node-ui/releases/latest/download/latest.json"
    CACHE STRING "Release feed consulted by the updater")
set(KEL_UPDATER_PUBKEY "" CACHE STRING
    "Base64 text of the minisign public-key file that signs releases (empty: taken from config/updater.pub)")
set(KEL_CONNECT_SRC_MAINNET "https://api.mainnet-beta.solana.com" CACHE STRING "connect-src: mainnet-beta JSON-RPC")
set(KEL_CONNECT_SRC_DEVNET "https://api.devnet.solana.com" CACHE STRING "connect-src: devnet JSON-RPC")
set(KEL_CONNECT_SRC_TESTNET "https://api.testnet.solana.com" CACHE STRING "connect-src: testnet JSON-RPC")
set(KEL_CONNECT_SRC_RELEASES "https://github.com" CACHE STRING "connect-src: the service that publishes the release feed")
set(KEL_CONNECT_SRC_DOWNLOADS "https://objects.githubusercontent.com" CACHE STRING
    "connect-src: the host that delivers release downloads")

# The development location of the node package: a checkout named "node" beside this one.
get_filename_component(_kel_checkout_parent "${CMAKE_SOURCE_DIR}/.." ABSOLUTE)
set(KEL_DEV_NODE_PACKAGE_DIR "${_kel_checkout_parent}/node" CACHE PATH
    "Node package folder tried first by the package search (a development checkout)")
