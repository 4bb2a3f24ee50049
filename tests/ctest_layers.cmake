# The layer check over this tree, and over a small tree where each rule is
# broken once (the check must refuse every one and name the file).
add_test(NAME Layers.TreeIncludesOnlyDownward
         COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/check_layers.sh" "${CMAKE_SOURCE_DIR}")
add_test(NAME Layers.EachUpwardIncludeIsRefused
         COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/layers_check_test.sh" "${CMAKE_SOURCE_DIR}/scripts/check_layers.sh")
