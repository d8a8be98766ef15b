<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8"/>
  <xsl:template match="/credits">
    <html lang="en">
      <head>
        <meta charset="utf-8"/>
        <title>Used licenses</title>
        <style>
          body { font-family: system-ui, sans-serif; margin: 2rem; }
          table { border-collapse: collapse; }
          th, td { border: 1px solid #ccc; padding: .3rem .7rem; text-align: left; }
        </style>
      </head>
      <body>
        <table>
          <caption><h1>Used licenses</h1></caption>
          <tr><th scope="col">Software</th><th scope="col">Author</th><th scope="col">License</th></tr>
          <xsl:for-each select="item">
            <tr><td><xsl:value-of select="name"/></td><td><xsl:value-of select="author"/></td><td><xsl:value-of select="license"/></td></tr>
          </xsl:for-each>
        </table>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
