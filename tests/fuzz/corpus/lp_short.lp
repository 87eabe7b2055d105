Lminimize
 x
