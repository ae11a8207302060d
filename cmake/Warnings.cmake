# Warnings for every target of ours: on, and clean.
add_compile_options(-Wall -Wextra)
