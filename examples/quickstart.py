"""Quick start: what merova offers in this build."""

import merova

print(f"merova {merova.__version__}")
print("registered names:")
for name in merova._merova.__all__:
    print(f"  {name}")
